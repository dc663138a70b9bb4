/*
 * Turns health reports into JSON and back, refusing input that strays from the wire form. Reading
 * goes in stages: scanDocument parses a single value, requireWireMembers checks presence and
 * shape, decodeWire fills the typed Report through WireObject, and ValidateReport has the last
 * word. The order matters, because decodeWire uses the checks array and the metrics object without
 * testing them again. Writing validates first, then encodes, then applies the same size limit as
 * reading. A member added to the format has to be added to the writer, to the reads and to the
 * OnlyKnown list, or the decoder will refuse what the encoder wrote.
 */
#include "health/codec.h"

#include <cstdint>
#include <initializer_list>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/json_reader.h"

namespace orvane::health {

namespace {

using base::JsonArray;
using base::JsonObject;
using base::JsonValue;

// --- encoding ---

void writeMetricValues(base::JsonWriter& w, const std::map<std::string, double>& metrics) {
  w.BeginObject();
  // The map is walked in key order, so equal metrics give the same text whatever order they were
  // inserted in.
  for (const auto& [key, value] : metrics) {
    w.Key(key);
    w.Double(value);
  }
  w.EndObject();
}

void writeCheck(base::JsonWriter& w, const CheckResult& c) {
  w.BeginObject();
  w.Member("id", c.id);
  w.Member("category", c.category);
  w.Member("status", c.status);
  w.Member("durationMs", c.durationMs);
  w.Key("metrics");
  writeMetricValues(w, c.metrics);
  w.EndObject();
}

void writeSummary(base::JsonWriter& w, const SummaryMetrics& m) {
  w.BeginObject();
  w.Member("checks", m.checks);
  w.Member("passed", m.passed);
  w.Member("failed", m.failed);
  w.Member("warnings", m.warnings);
  w.Member("skipped", m.skipped);
  w.Member("totalDurationMs", m.totalDurationMs);
  // An unset size leaves the member out instead of writing 0, and OptionalInt reads a missing
  // member back as unset, so "not measured" and 0 stay distinct over a round trip.
  if (m.bundleBytes) w.Member("bundleBytes", *m.bundleBytes);
  w.EndObject();
}

void writeAttestation(base::JsonWriter& w, const Attestation& a) {
  w.BeginObject();
  w.Member("gatesVerified", a.gatesVerified);
  w.MemberArray("verifiedSuites", a.verifiedSuites);
  w.Key("receipt");
  const AttestationReceipt& rc = a.receipt;
  w.BeginObject();
  w.Member("schemaVersion", rc.schemaVersion);
  w.Member("app", rc.app);
  w.Member("version", rc.version);
  w.Member("build", rc.build);
  w.Member("sourceCommit", rc.sourceCommit);
  w.Member("generatedAt", rc.generatedAt);
  w.EndObject();
  w.EndObject();
}

// --- the strict decode ---

bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Strips just the four characters JSON counts as white space; a form feed after the report, for
// example, stays and is reported as trailing data.
std::string_view trimJsonSpace(std::string_view s) {
  while (!s.empty() && isJsonSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isJsonSpace(s.back())) s.remove_suffix(1);
  return s;
}

// What follows the report: nothing but white space.
base::Error requireEnd(std::string_view rest) {
  rest = trimJsonSpace(rest);
  if (rest.empty()) return base::Error();
  // A bracket opens a further value even when the value is never closed.
  if (rest.front() == '{' || rest.front() == '[') {
    return base::Error::New("health: trailing JSON value");
  }
  // The input is refused whichever way this parse goes; it only picks the message. A report
  // followed by 5 has a trailing value, while one followed by a stray letter has trailing data,
  // with the parser's error as the cause.
  auto next = base::ParseJsonPrefixUnique(rest, kMaxReportDepth);
  if (next) return base::Error::New("health: trailing JSON value");
  return base::wrapf(next.error(), "health: trailing JSON data: {}", next.error().message());
}

// The one value of bytes, with no member named twice in any object and no
// value deeper than kMaxReportDepth; what names the document in errors.
base::Result<JsonValue> scanDocument(std::string_view bytes, std::string_view what) {
  // The prefix parse stops at the end of the first value and reports that position, so requireEnd
  // can look at the remainder. When the parse itself fails there is no position, and its own error
  // is used.
  auto parsed = base::ParseJsonPrefixUnique(bytes, kMaxReportDepth);
  base::Error err = parsed ? requireEnd(bytes.substr(parsed->end)) : parsed.error();
  if (err) return base::wrapf(err, "health: invalid {} JSON: {}", what, err.message());
  return std::move(parsed->value);
}

// Each of names is a member of obj and not null.
base::Error requireMembers(const JsonObject& obj, std::string_view prefix,
                           std::initializer_list<std::string_view> names) {
  // Names are tried in the order given, so the first one missing or null decides the error. This
  // check has to come before the typed decode, since WireObject passes over both cases silently. A
  // null id in the first check gives "health: checks[0].id must not be null".
  for (std::string_view name : names) {
    auto it = obj.find(name);
    if (it == obj.end()) return base::errorf("health: {}.{} is required", prefix, name);
    if (it->value().is_null()) return base::errorf("health: {}.{} must not be null", prefix, name);
  }
  return base::Error();
}

// Every required member of the wire form is there and not null, and each
// nested part that must be an object or an array is one.
base::Error requireWireMembers(const JsonValue& doc) {
  if (doc.is_null()) return base::Error::New("health: report must be a JSON object");
  if (!doc.is_object()) {
    const base::Error cause = base::JsonNotAnObject("report");
    return base::wrapf(cause, "health: report must be a JSON object: {}", cause.message());
  }
  const JsonObject& report = doc.get_object();
  if (auto err =
          requireMembers(report, "report",
                         {"schemaVersion", "app", "channel", "version", "build", "sourceCommit",
                          "artifact", "trigger", "generatedAt", "status", "checks", "metrics"})) {
    return err;
  }
  const JsonValue& checks = report.at("checks");
  if (!checks.is_array()) return base::Error::New("health: checks must be an array");
  // The kind of every element is tested before any element's members, so [null, 5] is refused for
  // the 5 and not for checks[0]. After this pass an element is either null or an object, which is
  // why the next loop may call get_object once it has ruled out null.
  for (const JsonValue& c : checks.get_array()) {
    if (!c.is_object() && !c.is_null()) return base::Error::New("health: checks must be an array");
  }
  const JsonArray& list = checks.get_array();
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (list[i].is_null()) return base::errorf("health: checks[{}] must be an object", i);
    if (auto err = requireMembers(list[i].get_object(), fmt::format("checks[{}]", i),
                                  {"id", "category", "status", "durationMs", "metrics"})) {
      return err;
    }
  }
  const JsonValue& metrics = report.at("metrics");
  if (!metrics.is_object()) return base::Error::New("health: metrics must be an object");
  if (auto err = requireMembers(
          metrics.get_object(), "metrics",
          {"checks", "passed", "failed", "warnings", "skipped", "totalDurationMs"})) {
    return err;
  }
  // The attestation may be left out altogether, which ends the check successfully, but once the
  // member is written it has to be a complete object; null does not count as leaving it out.
  auto att = report.find("attestation");
  if (att == report.end()) return base::Error();
  if (att->value().is_null()) return base::Error::New("health: attestation must not be null");
  if (!att->value().is_object()) return base::Error::New("health: attestation must be an object");
  const JsonObject& attestation = att->value().get_object();
  if (auto err = requireMembers(attestation, "attestation",
                                {"gatesVerified", "verifiedSuites", "receipt"})) {
    return err;
  }
  // The lookup with at can't miss here, because requireMembers has just found receipt. It found it
  // non-null too, but a string or a number would still have passed.
  if (!attestation.at("receipt").is_object()) {
    return base::Error::New("health: attestation.receipt must be an object");
  }
  return requireMembers(
      attestation.at("receipt").get_object(), "attestation.receipt",
      {"schemaVersion", "app", "version", "build", "sourceCommit", "generatedAt"});
}

// Reads the members of one object of the wire form, each named by its full
// path in errors ("json: checks[0].durationMs is not an integer"). A member
// that is missing or null leaves its target as it is; a member outside the
// known names is refused.
class WireObject {
 public:
  // Keeps a reference to obj, not a copy, so the parsed document must outlive this reader and the
  // pointers that Find and Object return.
  WireObject(const JsonObject& obj, std::string path) : obj_(obj), path_(std::move(path)) {}

  base::Error OnlyKnown(std::initializer_list<std::string_view> names) const {
    for (const auto& kv : obj_) {
      bool known = false;
      for (std::string_view name : names) known = known || kv.key() == name;
      if (!known) return base::errorf("json: unknown member {}", pathOf(kv.key()));
    }
    return base::Error();
  }

  // Folds a missing member and a null one into nullptr. The typed reads below all start here or go
  // through one that does, which is how they come to leave their target alone in both cases.
  const JsonValue* Find(std::string_view key) const {
    auto it = obj_.find(key);
    if (it == obj_.end() || it->value().is_null()) return nullptr;
    return &it->value();
  }

  // The empty path stands for the top level, so the same read reports "app" there and
  // "checks[0].id" inside a check.
  std::string pathOf(std::string_view key) const {
    return path_.empty() ? std::string(key) : fmt::format("{}.{}", path_, key);
  }

  base::Error String(std::string_view key, std::string& out) const {
    const JsonValue* v = Find(key);
    if (v == nullptr) return base::Error();
    if (!v->is_string()) return base::errorf("json: {} is not a string", pathOf(key));
    out.assign(v->get_string().data(), v->get_string().size());
    return base::Error();
  }

  // A JSON integer: a number written with a fraction or an exponent is not
  // one, whatever its value.
  base::Error Int(std::string_view key, int64_t& out) const {
    const JsonValue* v = Find(key);
    if (v == nullptr) return base::Error();
    // The parsed number may be held as signed or unsigned, so both are accepted as long as the
    // value fits int64_t. 9223372036854775807 passes; one more would not fit and is refused, as is
    // 5.0, which is held as neither kind.
    if (v->is_int64()) {
      out = v->get_int64();
    } else if (v->is_uint64() &&
               v->get_uint64() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      out = static_cast<int64_t>(v->get_uint64());
    } else {
      return base::errorf("json: {} is not a 64-bit integer", pathOf(key));
    }
    return base::Error();
  }

  base::Error OptionalInt(std::string_view key, std::optional<int64_t>& out) const {
    // Int reports success for a missing member and leaves v at 0, so without this test an absent
    // value would come out as a present 0.
    if (Find(key) == nullptr) return base::Error();
    int64_t v = 0;
    if (auto err = Int(key, v)) return err;
    out = v;
    return base::Error();
  }

  base::Error Bool(std::string_view key, bool& out) const {
    const JsonValue* v = Find(key);
    if (v == nullptr) return base::Error();
    if (!v->is_bool()) return base::errorf("json: {} is not a boolean", pathOf(key));
    out = v->get_bool();
    return base::Error();
  }

  base::Error Time(std::string_view key, base::Time& out) const {
    // String would succeed and leave text empty for a missing member, and the empty text would
    // then go to the time parser; returning early keeps an absent time from being parsed at all.
    if (Find(key) == nullptr) return base::Error();
    std::string text;
    if (auto err = String(key, text)) return err;
    auto t = base::ParseRFC3339(text);
    if (!t) return base::wrapf(t.error(), "json: {}: {}", pathOf(key), t.error().message());
    out = *t;
    return base::Error();
  }

  base::Error Strings(std::string_view key, std::vector<std::string>& out) const {
    const JsonValue* v = Find(key);
    if (v == nullptr) return base::Error();
    if (!v->is_array()) return base::errorf("json: {} is not a list", pathOf(key));
    // Collected aside and moved into out at the end, so a wrong element halfway through leaves the
    // target as it was. A null element is refused too, since it is not a string.
    std::vector<std::string> items;
    for (const JsonValue& item : v->get_array()) {
      if (!item.is_string()) return base::errorf("json: {} is not a list of strings", pathOf(key));
      items.emplace_back(item.get_string().data(), item.get_string().size());
    }
    out = std::move(items);
    return base::Error();
  }

  base::Error Numbers(std::string_view key, std::map<std::string, double>& out) const {
    const JsonValue* v = Find(key);
    if (v == nullptr) return base::Error();
    if (!v->is_object()) return base::errorf("json: {} is not an object", pathOf(key));
    std::map<std::string, double> values;
    for (const auto& kv : v->get_object()) {
      if (!kv.value().is_number()) {
        return base::errorf("json: {}.{} is not a number", pathOf(key), std::string_view(kv.key()));
      }
      // Integers are accepted and converted to double, so 3 and 3.0 read alike here, unlike in
      // Int. emplace would keep the first of two equal keys, but scanDocument has already refused
      // duplicates.
      values.emplace(std::string(kv.key().data(), kv.key().size()), kv.value().to_number<double>());
    }
    out = std::move(values);
    return base::Error();
  }

  // The member's object, or an error when it is another value.
  base::Result<const JsonObject*> Object(std::string_view key) const {
    // Has three outcomes: an error for a value of another kind, a null pointer for a missing or
    // null member, and otherwise a pointer into the parsed document. Callers must test the result
    // first and the pointer second.
    const JsonValue* v = Find(key);
    if (v == nullptr) return static_cast<const JsonObject*>(nullptr);
    if (!v->is_object()) return base::errorf("json: {} is not an object", pathOf(key));
    return &v->get_object();
  }

 private:
  const JsonObject& obj_;
  std::string path_;
};

// Keeps the first error of a chain of reads.
base::Error firstError(std::initializer_list<base::Error> errs) {
  // Every read in the list has already run when this loop starts, so a failure early in the list
  // doesn't stop later members from being filled. A read that relies on an earlier one having
  // succeeded therefore can't share its list. The errors are looked at in list order, so with
  // OnlyKnown first an unknown member is reported ahead of a wrong type.
  for (const base::Error& err : errs) {
    if (err) return err;
  }
  return base::Error();
}

base::Error decodeCheck(const JsonObject& obj, std::size_t i, CheckResult& out) {
  const WireObject w(obj, fmt::format("checks[{}]", i));
  return firstError({w.OnlyKnown({"id", "category", "status", "durationMs", "metrics"}),
                     w.String("id", out.id), w.String("category", out.category),
                     w.String("status", out.status), w.Int("durationMs", out.durationMs),
                     w.Numbers("metrics", out.metrics)});
}

base::Error decodeSummary(const JsonObject& obj, SummaryMetrics& out) {
  const WireObject w(obj, "metrics");
  return firstError({w.OnlyKnown({"checks", "passed", "failed", "warnings", "skipped",
                                  "totalDurationMs", "bundleBytes"}),
                     w.Int("checks", out.checks), w.Int("passed", out.passed),
                     w.Int("failed", out.failed), w.Int("warnings", out.warnings),
                     w.Int("skipped", out.skipped), w.Int("totalDurationMs", out.totalDurationMs),
                     w.OptionalInt("bundleBytes", out.bundleBytes)});
}

// path names the attestation's object in errors.
base::Error decodeAttestation(const JsonObject& obj, std::string_view path, Attestation& out) {
  // The path is "attestation" inside a report and empty for a standalone document, so the same
  // fault reads as "attestation.receipt.app" or "receipt.app".
  const WireObject w(obj, std::string(path));
  if (auto err = firstError({w.OnlyKnown({"gatesVerified", "verifiedSuites", "receipt"}),
                             w.Bool("gatesVerified", out.gatesVerified),
                             w.Strings("verifiedSuites", out.verifiedSuites)})) {
    return err;
  }
  auto receipt = w.Object("receipt");
  if (!receipt) return receipt.error();
  // Within a report the receipt is known to be present by now. A standalone attestation skips that
  // check, and one without a receipt keeps the default fields.
  if (*receipt == nullptr) return base::Error();
  const WireObject r(**receipt, w.pathOf("receipt"));
  AttestationReceipt& rc = out.receipt;
  return firstError(
      {r.OnlyKnown({"schemaVersion", "app", "version", "build", "sourceCommit", "generatedAt"}),
       r.String("schemaVersion", rc.schemaVersion), r.String("app", rc.app),
       r.String("version", rc.version), r.String("build", rc.build),
       r.String("sourceCommit", rc.sourceCommit), r.Time("generatedAt", rc.generatedAt)});
}

// The typed decode of the wire record: every member with its own type, no
// member the format does not define.
base::Error decodeWire(const JsonObject& obj, Report& out) {
  const WireObject w(obj, "");
  if (auto err =
          firstError({w.OnlyKnown({"schemaVersion", "app", "channel", "version", "build",
                                   "sourceCommit", "artifact", "trigger", "generatedAt", "status",
                                   "checks", "metrics", "attestation", "logKey"}),
                      w.String("schemaVersion", out.schemaVersion), w.String("app", out.app),
                      w.String("channel", out.channel), w.String("version", out.version),
                      w.String("build", out.build), w.String("sourceCommit", out.sourceCommit),
                      w.String("artifact", out.artifact), w.String("trigger", out.trigger),
                      w.Time("generatedAt", out.generatedAt), w.String("status", out.status),
                      w.String("logKey", out.logKey)})) {
    return err;
  }
  // requireWireMembers has made sure checks is an array of objects and
  // metrics an object.
  const JsonArray& checks = obj.at("checks").get_array();
  // Sized up front so that each check is decoded in place, at the same index that its error path
  // shows.
  out.checks.resize(checks.size());
  for (std::size_t i = 0; i < checks.size(); ++i) {
    if (auto err = decodeCheck(checks[i].get_object(), i, out.checks[i])) return err;
  }
  if (auto err = decodeSummary(obj.at("metrics").get_object(), out.metrics)) return err;
  auto attestation = w.Object("attestation");
  if (!attestation) return attestation.error();
  if (*attestation != nullptr) {
    // The optional must hold a value before decodeAttestation can write into it; with no
    // attestation member it stays empty, and WriteJSON then leaves the member out.
    out.attestation.emplace();
    if (auto err = decodeAttestation(**attestation, "attestation", *out.attestation)) return err;
  }
  return base::Error();
}

}  // namespace

void WriteJSON(base::JsonWriter& w, const Report& r) {
  w.BeginObject();
  w.Member("schemaVersion", r.schemaVersion);
  w.Member("app", r.app);
  w.Member("channel", r.channel);
  w.Member("version", r.version);
  w.Member("build", r.build);
  w.Member("sourceCommit", r.sourceCommit);
  w.Member("artifact", r.artifact);
  w.Member("trigger", r.trigger);
  w.Member("generatedAt", r.generatedAt);
  w.Member("status", r.status);
  w.Key("checks");
  w.BeginArray();
  for (const CheckResult& c : r.checks) writeCheck(w, c);
  w.EndArray();
  w.Key("metrics");
  writeSummary(w, r.metrics);
  if (r.attestation) {
    w.Key("attestation");
    writeAttestation(w, *r.attestation);
  }
  w.MemberOmitEmpty("logKey", r.logKey);
  w.EndObject();
}

// An invalid report is turned away before any encoding. The size can only be tested afterwards,
// and it uses the limit ParseReport applies, so text returned here is never too long to be read
// back.
base::Result<std::string> MarshalReport(const Report& report) {
  if (auto invalid = ValidateReport(&report)) return invalid->AsError();
  base::JsonWriter w;
  WriteJSON(w, report);
  std::string out = w.Take();
  if (out.size() > kMaxReportBytes) {
    return base::errorf("health: encoded report exceeds {} bytes", kMaxReportBytes);
  }
  return out;
}

// The length is tested before parsing, so an oversized input costs no parse. Errors found before
// decodeWire go out unchanged, those from decodeWire gain the "decode report" prefix, and
// ValidateReport sees only a fully decoded report.
base::Result<Report> ParseReport(std::string_view bytes) {
  if (bytes.size() > kMaxReportBytes) {
    return base::errorf("health: report exceeds {} bytes", kMaxReportBytes);
  }
  auto doc = scanDocument(bytes, "report");
  if (!doc) return doc.error();
  if (auto err = requireWireMembers(*doc)) return err;
  Report report;
  if (auto err = decodeWire(doc->get_object(), report)) {
    return base::wrapf(err, "health: decode report: {}", err.message());
  }
  if (auto invalid = ValidateReport(&report)) return invalid->AsError();
  return report;
}

base::Result<Report> DecodeReport(const ReadFunc& reader) {
  if (!reader) return base::Error::New("health: nil report reader");
  // One byte past the limit is enough to know the input is too long.
  std::string bytes(kMaxReportBytes + 1, '\0');
  std::size_t n = 0;
  // A reader may deliver fewer bytes than asked for, so reading goes on until it returns 0 or the
  // buffer is full. A full buffer is one byte over the limit, and ParseReport then refuses it by
  // its length.
  while (n < bytes.size()) {
    auto got = reader(bytes.data() + n, bytes.size() - n);
    if (!got) return base::wrapf(got.error(), "health: read report: {}", got.error().message());
    if (*got == 0) break;
    n += *got;
  }
  bytes.resize(n);
  return ParseReport(bytes);
}

// Applies the duplicate, depth and trailing-data rules and refuses unknown members, but does not
// demand that the known ones are present: {} decodes to an Attestation with its default values.
base::Result<Attestation> ParseAttestation(std::string_view bytes) {
  auto doc = scanDocument(bytes, "attestation");
  if (!doc) return doc.error();
  base::Error err;
  Attestation a;
  if (!doc->is_object()) {
    err = base::JsonNotAnObject("attestation");
  } else {
    err = decodeAttestation(doc->get_object(), "", a);
  }
  if (err) return base::wrapf(err, "health: decode attestation: {}", err.message());
  return a;
}

base::Error UnmarshalJSON(std::string_view bytes, Report* target) {
  if (target == nullptr) return base::Error::New("health: unmarshal into nil report");
  // Parsed into a separate report first, so *target keeps its old content when any stage fails.
  auto report = ParseReport(bytes);
  if (!report) return report.error();
  *target = std::move(*report);
  return base::Error();
}

}  // namespace orvane::health
